// Sample orders and placeholders, made of the built-in names and what stores call them.

export const BRAND_SAMPLES = [
  '250ml纯牛奶 5\n100g草莓酸奶 3\n30g奶酪棒 10\n200ml早餐奶 6',
  '黄桃酸奶2箱\n核桃奶4\nAD钙奶*6\n榴莲味 3\n老酸奶 8',
  '2箱100g原味酸奶\n5盒30g奶酪棒\n1提1L纯牛奶\n希腊酸奶 6',
];

export const UPLOAD_SAMPLES = [
  '250ml纯牛奶 5\n100g草莓酸奶 3',
  '100g黄桃酸奶2箱\n200ml核桃奶4\n220gAD钙奶*6',
  '2箱100g原味酸奶\n5盒30g奶酪棒',
];

export const BRAND_PLACEHOLDER =
  '将客户发来的订单文字粘贴到这里，支持多种格式：\n250ml纯牛奶 5箱\n草莓酸奶：3\n奶酪棒 x10\n早餐奶*6';

export const UPLOAD_PLACEHOLDER = '将订单文字粘贴到这里，如：\n250ml纯牛奶 5箱\n100g草莓酸奶：3';
